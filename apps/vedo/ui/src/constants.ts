// The program's identity as the page shows it.
export const APP_VERSION = '0.1.4';
export const PRODUCT_NAME = 'KX71R Vedo';
/** The maker's web site: "Online help" and the About dialog's link. */
export const MAKER_URL = 'https://www.tessolux.com/';
/** The maker's contact page, opened from the firmware dialog. */
export const CONTACT_URL = `${MAKER_URL}contact/`;
